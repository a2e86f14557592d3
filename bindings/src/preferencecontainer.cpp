#include "module.h"

#include <functional>

#include "settings/DataDirectory.h"
#include "settings/PreferenceContainer.h"

namespace kelo {
namespace {

constexpr const char* kInvalidValue = "invalid value";

template <typename T>
T to_setting(PyObject* object) {
  if constexpr (std::is_same_v<T, bool>) {
    return is_true(object, kInvalidValue);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string text;
    require(from_python(object, text), kInvalidValue);
    return text;
  } else {
    // A signed setting also takes whatever converts to an integer, such as a float.
    require(std::is_signed_v<T> || PyInt_Check(object) || PyLong_Check(object), kInvalidValue);
    const long value = PyInt_AsLong(object);
    require(!PyErr_Occurred() && std::in_range<T>(value), kInvalidValue);
    return static_cast<T>(value);
  }
}

class kiv_PreferenceContainer {
 public:
  void __init__(PyObject* args, PyObject* kwds) {
    PyObject* path_object = nullptr;
    PyObject* autowrite = nullptr;
    parse_keywords(args, kwds, "|OO", {"filePath", "autowrite"}, &path_object, &autowrite);
    std::string path;
    require(!path_object || from_python(path_object, path), "invalid file path");
    const bool writes = !autowrite || is_true(autowrite);
    container_.replace(without_lock([&] {
      return make_native<PreferenceContainer>(Destruction::kQuick,
                                              path_object ? path.c_str() : nullptr, writes);
    }));
  }

  PyObject* read_from_disk() {
    return to_python(on_container(&PreferenceContainer::read_from_disk));
  }
  PyObject* write_to_disk() { return to_python(on_container(&PreferenceContainer::write_to_disk)); }

  PyObject* as_dict() {
    LocalReference dict(PyDict_New());
    const auto put = [&](const char* key, PyObject* new_value) {
      const LocalReference value(new_value);
      require(dict && value && PyDict_SetItemString(dict.get(), key, value.get()) == 0,
              "out of memory");
    };
#define KELO_PUT(name, Type, initial, persisted) put(#name, get<&PreferenceContainer::name>());
    KELO_PREFERENCES(KELO_PUT)
#undef KELO_PUT
    return dict.release();
  }

  template <auto Getter>
  PyObject* get() {
    return to_python(on_container(Getter));
  }

  template <typename Type, auto Setter>
  PyObject* set(PyObject* args) {
    PyObject* object = nullptr;
    require(PyArg_ParseTuple(args, "O", &object) != 0, "must provide value");
    const Type value = to_setting<Type>(object);
    on_container(Setter, value);
    return none();
  }

 private:
  // Any call on the container may read or write the file, or wait for a thread that does.
  template <typename Member, typename... Args>
  std::invoke_result_t<Member, PreferenceContainer&, const Args&...> on_container(
      Member member, const Args&... args) {
    const auto container = initialized(container_);
    return without_lock([&] { return std::invoke(member, *container, args...); });
  }

  NativeHandle<PreferenceContainer> container_;
};

PyObject* kelo_preference_path() { return to_python(default_preference_path()); }

}  // namespace

void register_preference_container_type(PyObject* module) {
  using T = kiv_PreferenceContainer;
#define KELO_METHODS(name, Type, initial, persisted)                        \
  method<T, &T::set<Type, &PreferenceContainer::set_##name>>("set_" #name), \
      method<T, &T::get<&PreferenceContainer::name>>(#name),
  register_type<T>(module, "PreferenceContainer",
                   {method<T, &T::read_from_disk>("read_from_disk"),
                    method<T, &T::write_to_disk>("write_to_disk"),
                    method<T, &T::as_dict>("as_dict"), KELO_PREFERENCES(KELO_METHODS)});
#undef KELO_METHODS
  add_functions(module, {function<kelo_preference_path>("kelo_preference_path")});
}

}  // namespace kelo
