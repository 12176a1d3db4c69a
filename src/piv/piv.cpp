#include "piv/piv.hpp"
