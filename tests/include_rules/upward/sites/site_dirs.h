#include "host/reaches_up.h"
