// base includes nothing of the house.
