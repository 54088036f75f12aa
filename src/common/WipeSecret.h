// Clears a copy of a secret (a password, a connection string) before its
// memory is given back, in a way the compiler may not leave out.
#pragma once

#include <string.h>  // explicit_bzero

namespace pellora {

template <typename Text>
void WipeSecret(Text& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(typename Text::value_type));
}

// Clears the whole buffer of a string that may have held a longer secret
// before: assigning a shorter value leaves the rest of the old one past the end.
template <typename Text>
void WipeSecretBuffer(Text& text) {
    text.resize(text.capacity());
    WipeSecret(text);
}

}  // namespace pellora
