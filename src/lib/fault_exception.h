// The fault exception: how an unrecoverable fault reaches Python.
//
// A direct subclass of BaseException, so `except Exception` does not catch it;
// made on first use and not placed in the module's namespace.
#pragma once

#include <string>

namespace tarnu_vec {

// Sets the fault exception with the message as its one argument.
void set_fault_exception(const std::string& message);

}  // namespace tarnu_vec
