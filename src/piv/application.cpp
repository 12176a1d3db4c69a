#include "piv/application.hpp"
