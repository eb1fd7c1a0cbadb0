#pragma once

#include <string>

namespace corvantile {

// A system library opened with dlopen when first needed, for libraries a
// short-lived process should not bind at every start. The handle stays open
// for the life of the process: the functions are used until it ends.
class SharedLibrary {
public:
    // Raises std::runtime_error naming the library when it cannot be opened.
    // `lazy` leaves the library's own calls into others to be bound on their
    // first use, as the loader does for linked libraries: for a large library
    // of which the program calls a few functions.
    explicit SharedLibrary(const char* soname, bool lazy = false);

    // Sets `function` to the named symbol; raises std::runtime_error when missing.
    template <class Function>
    void load(Function& function, const char* name) const
    {
        function = reinterpret_cast<Function>(symbol(name));
    }

private:
    void* symbol(const char* name) const;

    std::string m_name;
    void* m_handle = nullptr;
};

} // namespace corvantile
