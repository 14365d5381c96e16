// The extension module Python imports: it loads the module proper (libcppruvo_impl.so, beside
// it) so that its symbols and those of the libraries it links come first. A process that
// imported tensorflow earlier holds TensorFlow's own protobuf in its global scope, and a
// module bound to those symbols would crash on its first message.
#include <Python.h>
#include <dlfcn.h>

#include <string>

namespace {

constexpr const char* impl_name = "libcppruvo_impl.so";

PyObject* import_failure(const std::string& why) {
  PyErr_SetString(PyExc_ImportError, ("cppruvo: " + why).c_str());
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_cppruvo() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PyInit_cppruvo), &info) == 0 || info.dli_fname == nullptr) {
    return import_failure("cannot find the folder of the module");
  }
  const std::string file = info.dli_fname;
  const auto slash = file.rfind('/');
  const std::string path = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + impl_name;
#ifdef RUVO_NO_DEEPBIND
  const int flags = RTLD_NOW | RTLD_LOCAL;
#else
  const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
  void* handle = dlopen(path.c_str(), flags);
  if (handle == nullptr) return import_failure(dlerror());
  using Init = PyObject* (*)();
  const auto init = reinterpret_cast<Init>(dlsym(handle, "PyInit_cppruvo"));
  if (init == nullptr) return import_failure(path + " lacks PyInit_cppruvo");
  return init();
}
