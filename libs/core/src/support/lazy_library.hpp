#pragma once

// The variables of a library bound on first use (cmake/LazyLibraries.cmake). Its functions are called
// through stubs; a variable has no stub, so its address is asked for here, which opens the library when
// it is not open yet.

extern "C" {
// One record per library, laid out by the generated assembly and named pelso_lazy_library_<name>.
struct PelsoLazyLibrary {
    void* handle;
    const char* soname;
};
}

namespace pelso {

// The address of the library's variable `name`; throws Error (kind io) when the library cannot be
// opened or has no such symbol, as a failed function binding does.
void* lazy_variable(PelsoLazyLibrary& library, const char* name);

}  // namespace pelso
