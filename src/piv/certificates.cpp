#include "piv/certificates.hpp"
