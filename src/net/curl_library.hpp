// libcurl, loaded on first use instead of at start: the system's library
// brings some thirty others (TLS, Kerberos, LDAP, SSH, ...), whose loading
// and initialisation would otherwise be paid before the server listens, and
// by runs that never make an HTTP call. Native build only.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace quva::net::curl {

// The libcurl calls the client makes, resolved from the loaded library.
struct Api {
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_perform) multiPerform;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_multi_poll) multiPoll;
};

// Loads and initialises libcurl once (curl_global_init included); later
// calls give the same table. nullptr when the library or one of its calls
// is missing; `why` then says what failed.
const Api* api(std::string* why = nullptr);

// The owners of libcurl's handles, one per kind. A handle exists only once
// the library has loaded, so each is released through the loaded table.
struct EasyDeleter {
    void operator()(CURL* h) const { api()->easyCleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* m) const { api()->multiCleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { api()->slistFreeAll(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace quva::net::curl
