#include "python/progress_writer.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "traversal/progress.h"

namespace qv::py {

namespace {

// Whether sys.stderr is a stream other than descriptor 2: a notebook's stream or a StringIO
// (no descriptor at all), or a file of its own. None (no console) keeps descriptor 2.
bool stderr_is_elsewhere() {
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (err == nullptr || err == Py_None) return false;
  PyObject* fd = PyObject_CallMethod(err, "fileno", nullptr);
  if (fd == nullptr) {
    PyErr_Clear();
    return true;
  }
  const long n = PyLong_AsLong(fd);
  Py_DECREF(fd);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return n != 2;
}

// A write that runs Python code may also run a pending signal handler; its exception must not be
// lost with the write's errors, which progress ignores: Ctrl-C is raised again for the search's
// next look at signals.
void drop_write_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    PyErr_SetInterrupt();
    return;
  }
  PyErr_Clear();
}

void write_to_sys_stderr(std::string_view line) {
  if (_Py_IsFinalizing()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);  // an exception already set stays as it was
  if (PyObject* err = PySys_GetObject("stderr"); err != nullptr && err != Py_None) {
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* r = text ? PyObject_CallMethod(err, "write", "O", text) : nullptr;
    Py_XDECREF(text);
    if (r == nullptr) drop_write_error();
    Py_XDECREF(r);
    r = PyObject_CallMethod(err, "flush", nullptr);
    if (r == nullptr) drop_write_error();
    Py_XDECREF(r);
  }
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

Progress::Writer choose_writer() {
  if (_Py_IsFinalizing()) return nullptr;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const bool elsewhere = stderr_is_elsewhere();
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
  return elsewhere ? &write_to_sys_stderr : nullptr;
}

}  // namespace

void install_progress_writer() { Progress::set_writer_choice(&choose_writer); }

}  // namespace qv::py
