/*
 * Ties a dynamically loaded library to an object's lifetime, turning loader failures into
 * exceptions.
 */
#include "common/SharedLibrary.h"

#include <dlfcn.h>

namespace pellora {

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = ::dlerror();
        throw std::runtime_error("The library " + soname_ + " cannot be loaded: " + (reason ? reason : "unknown"));
    }
}

// Function pointers taken from Symbol must not be used after this.
SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::Address(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address)
        throw std::runtime_error("The library " + soname_ + " has no function " + name);
    return address;
}

}  // namespace pellora
