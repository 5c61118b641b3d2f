// The one include of the interpreter's headers: every file of the module sees
// the stable ABI of CPython 3.11 and nothing beyond it.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
