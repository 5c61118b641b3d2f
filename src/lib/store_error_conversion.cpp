// StoreError to OSError: the one place where storage failures become Python exceptions.
#include "lib/method_entry.h"
#include "lib/py_ref.h"

namespace tarnu_vec {

void set_store_error(const StoreError& error) {
  const std::string message = error.message();
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_OSError, text.get());
}

}  // namespace tarnu_vec
