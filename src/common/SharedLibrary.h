// A system library loaded when first needed instead of at start, for clients
// that most installations never use (the PostgreSQL client, the spreadsheet
// writer): the embedded default then maps none of them or what they pull in.
#pragma once

#include <stdexcept>
#include <string>

namespace pellora {

class SharedLibrary {
public:
    // Loads `soname` (for example "libpq.so.5"); raises std::runtime_error
    // naming the library and the loader's reason when it cannot.
    explicit SharedLibrary(std::string soname);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The function `name`, typed as `Function` (declare it with decltype of
    // the library's own declaration); raises std::runtime_error when missing.
    template <typename Function>
    Function* Symbol(const char* name) const {
        return reinterpret_cast<Function*>(Address(name));
    }

private:
    void* Address(const char* name) const;

    std::string soname_;
    void* handle_ = nullptr;
};

}  // namespace pellora
