#include "client/core/prefs.h"
