// Ownership of GLib and GMime objects, and the one-time start of GMime, for
// the mail sources that use them.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pellora {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// GMime keeps process-wide tables; they are made once and kept for the life
// of the process.
void EnsureGMimeStarted();

}  // namespace pellora
