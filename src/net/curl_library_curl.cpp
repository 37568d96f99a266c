/*
 * Loads libcurl at run time with dlopen on the first call to api(), resolves every call the client
 * uses into one Api table and runs curl_global_init. The outcome, either the table or an error
 * text, is computed once under std::call_once and kept for the whole process, so a failed load is
 * never retried and every later caller gets the same error.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace quva::net::curl {

namespace {

// ok becomes true only after every symbol resolved and global initialisation succeeded; otherwise
// error holds the reason.
struct Loaded {
    Api api{};
    bool ok = false;
    std::string error;
};

template <class F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
        error = std::string("libcurl: no ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

Loaded load() {
    Loaded out;
    // The SONAME the build linked against before; it stays loaded for the
    // process's lifetime.
    void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        out.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
        return out;
    }
    Api& a = out.api;
    std::string& e = out.error;
    // The && chain stops at the first missing symbol, so error names that one and the later slots
    // stay null.
    bool ok = resolve(lib, "curl_global_init", a.globalInit, e) &&
              resolve(lib, "curl_easy_init", a.easyInit, e) &&
              resolve(lib, "curl_easy_cleanup", a.easyCleanup, e) &&
              resolve(lib, "curl_easy_setopt", a.easySetopt, e) &&
              resolve(lib, "curl_easy_getinfo", a.easyGetinfo, e) &&
              resolve(lib, "curl_easy_perform", a.easyPerform, e) &&
              resolve(lib, "curl_easy_strerror", a.easyStrerror, e) &&
              resolve(lib, "curl_slist_append", a.slistAppend, e) &&
              resolve(lib, "curl_slist_free_all", a.slistFreeAll, e) &&
              resolve(lib, "curl_multi_init", a.multiInit, e) &&
              resolve(lib, "curl_multi_cleanup", a.multiCleanup, e) &&
              resolve(lib, "curl_multi_add_handle", a.multiAddHandle, e) &&
              resolve(lib, "curl_multi_remove_handle", a.multiRemoveHandle, e) &&
              resolve(lib, "curl_multi_perform", a.multiPerform, e) &&
              resolve(lib, "curl_multi_info_read", a.multiInfoRead, e) &&
              resolve(lib, "curl_multi_poll", a.multiPoll, e);
    if (!ok) return out;
    // Runs once, inside the call_once of api(), before any handle can exist.
    if (CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        out.error = std::string("libcurl: ") + a.easyStrerror(rc);
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace

const Api* api(std::string* why) {
    static std::once_flag once;
    static Loaded* loaded = nullptr;
    // Never destroyed: calls may still run on detached threads at exit.
    std::call_once(once, [] { loaded = new Loaded(load()); });
    if (!loaded->ok) {
        if (why) *why = loaded->error;
        return nullptr;
    }
    return &loaded->api;
}

}  // namespace quva::net::curl
