#include "piv/files.hpp"
