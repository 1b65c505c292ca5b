#include "one_test_support.h"
