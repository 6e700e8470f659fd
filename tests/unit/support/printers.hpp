#pragma once
// How gtest prints a session error in a failure message. Every test file of one executable that
// compares session errors must see the same printer, so the plugin harnesses all include this.
#include <ostream>

#include "tcp/plugin.hpp"

namespace lurk::tcp {
inline void PrintTo(const SessionError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace lurk::tcp
