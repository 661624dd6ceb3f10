// An arrow pointing up: host may not know about sites.
#include "base/fine.h"
#include "sites/site_dirs.h"
