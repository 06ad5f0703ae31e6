#include "signals.h"
#include "qxa.h"
#include "host_trace.h"

#include <qxa_core/domain_keys.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <wx/filename.h>
#include <wx/utils.h>

void QxaSignalHandler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM)
        _exit(0);
}

namespace {

wxString _first_openssl_error(unsigned long* code)
{
    *code = ERR_peek_error();
    char text[256] = "";
    ERR_error_string_n(*code, text, sizeof text);
    return wxString::FromUTF8(text);
}

}  // namespace

bool CAgentApp::SetupFipsMode()
{
    wxString mode = m_dom->GetWxString(QxaCore::DomKey::kFipsMode);
    if (mode.empty() || mode.IsSameAs("0", false)) {
        QXA_TRACE("FIPS mode is OFF");
        return true;
    }
    WaitForStartupInit();

    wxFileName engines(m_dom->GetWxString(QxaCore::DomKey::kPathLib));
    engines.SetFullName("engines");
    bool setEnginesVariable = wxSetEnv("OPENSSL_ENGINES", engines.GetFullPath());
    wxASSERT(setEnginesVariable);
    wxLogVerbose("OPENSSL_ENGINES = %s", engines.GetFullPath());

    // FIPS mode on this OpenSSL is the "fips" provider plus FIPS as the default
    // property. A missing provider is the library without FIPS support.
    ERR_clear_error();
    OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
    if (fips && EVP_default_properties_enable_fips(nullptr, 1) == 1) {
        QXA_TRACE("FIPS mode is ON");
        return true;
    }
    unsigned long code = 0;
    wxString text = _first_openssl_error(&code);
    wxLogWarning("Tried to enter FIPS mode but failed: %s", text);
    if (!fips)
        return true;
    wxLogError("Failed to enter FIPS mode. Exiting.");
    return false;
}

void DescribeCurrentException(char* text, size_t size)
{
    // Formatted into the caller's buffer: the exception may be that memory
    // ran out.
    try {
        throw;
    } catch (const std::exception& e) {
        snprintf(text, size, "std::exception of type \"%s\", what() = \"%s\"", typeid(e).name(), e.what());
    } catch (const char* e) {
        snprintf(text, size, "char * exception '%s'", e);
    } catch (const wchar_t* e) {
        if (snprintf(text, size, "wchar_t * exception '%ls'", e) < 0)
            snprintf(text, size, "wchar_t * exception (not printable)");
    } catch (int e) {
        snprintf(text, size, "int exception %d", e);
    } catch (unsigned int e) {
        snprintf(text, size, "unsigned int exception %u", e);
    } catch (long e) {
        snprintf(text, size, "long exception %ld", e);
    } catch (unsigned long e) {
        snprintf(text, size, "unsigned long exception %lu", e);
    } catch (long long e) {
        snprintf(text, size, "long long exception %lld", e);
    } catch (unsigned long long e) {
        snprintf(text, size, "unsigned long long exception %llu", e);
    } catch (...) {
        snprintf(text, size, "<unknown exception>");
    }
}

void CAgentApp::OnUnhandledException()
{
    QxaCore::ReleaseMemoryReserve();
    char desc[1024];
    DescribeCurrentException(desc, sizeof desc);
    try {
        QXA_TRACE("OnUnhandledException()");
        QXA_TRACE("OnUnhandledException() - caught unhandled %s, terminating app.", desc);
        wxLogError("Unhandled %s; ending the process", desc);
    } catch (...) {
        // Nothing more can be said; the process ends all the same.
    }
    // The thread it escaped from is gone or unwound and whatever it held is
    // in an unknown state: the other threads must not run on (a worker would
    // never end, and its supervisor would wait for ever). Ending with SIGABRT
    // writes the crash dump, and a supervisor restarts the worker as after
    // any crash.
    // Where standard error already ends in the log or the log goes to it,
    // the line above was enough.
    if (!m_stderrInLog) {
        static const char prefix[] = "Unhandled ";
        static const char suffix[] = "; ending the process\n";
        ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
        ignored = write(STDERR_FILENO, desc, strlen(desc));
        ignored = write(STDERR_FILENO, suffix, sizeof suffix - 1);
        (void)ignored;
    }
    abort();
}
