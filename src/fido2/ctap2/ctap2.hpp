#pragma once
// The CTAP2 client in one include: the command layer with its records and the
// PIN/UV auth protocols with ClientPin.
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"
