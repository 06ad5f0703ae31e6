#include "qxa.h"

#include <exception>
#include <typeinfo>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <wx/utils.h>

void QxaSignalHandler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM)
        _exit(0);
}

namespace {

wxString _firstOpenSSLError(unsigned long* code)
{
    *code = ERR_peek_error();
    char text[256] = "";
    ERR_error_string_n(*code, text, sizeof text);
    return wxString::FromUTF8(text);
}

}  // namespace

bool CAgentApp::SetupFipsMode()
{
    wxString mode = m_dom->GetWxString("app.fipsmode");
    if (mode.empty() || mode.IsSameAs("0", false)) {
        QXA_TRACE("FIPS mode is OFF");
        return true;
    }

    wxFileName engines(m_dom->GetWxString("app.path.lib"));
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
    wxString text = _firstOpenSSLError(&code);
    wxLogWarning("Tried to enter FIPS mode but failed: %s", text);
    if (!fips)
        return true;
    wxLogError("Failed to enter FIPS mode. Exiting.");
    return false;
}

void CAgentApp::OnUnhandledException()
{
    QXA_TRACE("OnUnhandledException()");
    wxString desc;
    try {
        throw;
    } catch (const std::exception& e) {
        desc = wxString::Format("std::exception of type \"%s\", what() = \"%s\"", typeid(e).name(),
                                e.what());
    } catch (const char* e) {
        desc = wxString::Format("char * exception '%s'", e);
    } catch (const wchar_t* e) {
        desc = wxString::Format("wchar_t * exception '%s'", wxString(e));
    } catch (int e) {
        desc = wxString::Format("int exception %d", e);
    } catch (unsigned int e) {
        desc = wxString::Format("unsigned int exception %u", e);
    } catch (long e) {
        desc = wxString::Format("long exception %ld", e);
    } catch (unsigned long e) {
        desc = wxString::Format("unsigned long exception %lu", e);
    } catch (long long e) {
        desc = wxString::Format("long long exception %lld", e);
    } catch (unsigned long long e) {
        desc = wxString::Format("unsigned long long exception %llu", e);
    } catch (...) {
        desc = "<unknown exception>";
    }
    QXA_TRACE("OnUnhandledException() - caught unhandled %s, terminating app.", desc);
}
