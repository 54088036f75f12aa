// libcurl, loaded when the first transfer starts (an SMTP session, a fetch,
// a token request): a request written to the pickup folder never maps it nor
// the TLS, SSH, Kerberos and LDAP libraries it pulls in. Its handles are
// owned as values, shared by every part of Pellora that speaks a network
// protocol through libcurl.
#pragma once

#include "common/SharedLibrary.h"

#include <curl/curl.h>

#include <memory>

namespace pellora {

// The functions Pellora calls, named as the library names them without the
// "curl_" prefix (curl.h makes some of those names macros).
struct LibCurl {
    SharedLibrary library{"libcurl.so.4"};
    decltype(&::curl_global_init) global_init = library.Symbol<decltype(::curl_global_init)>("curl_global_init");
    decltype(&::curl_easy_init) easy_init = library.Symbol<decltype(::curl_easy_init)>("curl_easy_init");
    decltype(&::curl_easy_cleanup) easy_cleanup = library.Symbol<decltype(::curl_easy_cleanup)>("curl_easy_cleanup");
    decltype(&::curl_easy_setopt) easy_setopt = library.Symbol<decltype(::curl_easy_setopt)>("curl_easy_setopt");
    decltype(&::curl_easy_getinfo) easy_getinfo = library.Symbol<decltype(::curl_easy_getinfo)>("curl_easy_getinfo");
    decltype(&::curl_easy_perform) easy_perform = library.Symbol<decltype(::curl_easy_perform)>("curl_easy_perform");
    decltype(&::curl_easy_strerror) easy_strerror = library.Symbol<decltype(::curl_easy_strerror)>("curl_easy_strerror");
    decltype(&::curl_easy_escape) easy_escape = library.Symbol<decltype(::curl_easy_escape)>("curl_easy_escape");
    decltype(&::curl_free) free = library.Symbol<decltype(::curl_free)>("curl_free");
    decltype(&::curl_slist_append) slist_append = library.Symbol<decltype(::curl_slist_append)>("curl_slist_append");
    decltype(&::curl_slist_free_all) slist_free_all = library.Symbol<decltype(::curl_slist_free_all)>("curl_slist_free_all");
    decltype(&::curl_url) url = library.Symbol<decltype(::curl_url)>("curl_url");
    decltype(&::curl_url_cleanup) url_cleanup = library.Symbol<decltype(::curl_url_cleanup)>("curl_url_cleanup");
    decltype(&::curl_url_get) url_get = library.Symbol<decltype(::curl_url_get)>("curl_url_get");
    decltype(&::curl_url_set) url_set = library.Symbol<decltype(::curl_url_set)>("curl_url_set");
};

// The library, loaded and started (curl_global_init) once per process;
// raises std::runtime_error naming it when it cannot be loaded.
const LibCurl& Curl();

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { Curl().easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { Curl().free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

}  // namespace pellora
