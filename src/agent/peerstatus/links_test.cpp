#include "agent/peerstatus/peerstatus.h"
