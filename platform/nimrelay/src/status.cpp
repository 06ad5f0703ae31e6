/*
 * Turns status codes into readable text for the C interface. _message_of holds one fixed English
 * sentence per code. setStatusDetail stores the calling thread's detail with its credentials
 * scrubbed. NIMRELAY_GetStatusText appends that detail only when it was recorded for the same
 * status being asked about. NIMRELAY_GetStatusMessage gives the fixed sentence alone, in a buffer
 * of NIMRELAY_MESSAGE_SIZE wide characters.
 */
#include "status_detail.h"

#include "text_hygiene.h"
#include "wide.h"

#include <cwchar>

namespace {

const wchar_t* _message_of(NIMRELAY_Status status)
{
    switch (status) {
    case NIMRELAY_OK: return L"The operation completed successfully";
    case NIMRELAY_E_FAILED: return L"The operation failed";
    case NIMRELAY_E_ARGUMENT: return L"Invalid argument";
    case NIMRELAY_E_NOT_STARTED: return L"The update relay is not started";
    case NIMRELAY_E_REPOSITORY: return L"Cannot create or open the repository folder";
    case NIMRELAY_E_MEMORY: return L"Not enough memory";
    case NIMRELAY_E_NO_SOURCE: return L"No update source was given";
    case NIMRELAY_E_SOURCE_LOCATION: return L"Update source location is missing or not supported";
    case NIMRELAY_E_CATALOGUE: return L"Update source catalogue is missing or malformed";
    case NIMRELAY_E_NOT_OFFERED: return L"Requested item is not offered by any update source";
    case NIMRELAY_E_SOURCE_READ: return L"Cannot read a package file from the update source";
    case NIMRELAY_E_REPOSITORY_WRITE: return L"Cannot write to the repository";
    case NIMRELAY_E_NOT_IN_REPOSITORY: return L"Component is not in the repository";
    case NIMRELAY_E_DESTINATION: return L"Cannot write to the destination folder";
    case NIMRELAY_E_BUSY: return L"Repository is busy";
    case NIMRELAY_E_LOCK: return L"Cannot open the repository lock";
    case NIMRELAY_E_INDEX: return L"Repository index is malformed";
    case NIMRELAY_E_SIZE_MISMATCH: return L"Downloaded file size differs from the catalogue";
    case NIMRELAY_E_DIGEST_MISMATCH: return L"Downloaded file digest differs from the catalogue";
    case NIMRELAY_E_UNSIGNED: return L"Update source catalogue is not signed";
    case NIMRELAY_E_SIGNATURE: return L"Update source catalogue is not signed by a trusted key";
    case NIMRELAY_E_EXPIRED: return L"Update source catalogue has expired";
    case NIMRELAY_E_ROLLBACK: return L"Update source catalogue is older than one accepted before";
    case NIMRELAY_E_UNSAFE_SOURCE: return L"Update source file is a link or not a regular file";
    case NIMRELAY_E_NAME_COLLISION: return L"Two components use the same file name";
    case NIMRELAY_E_FILE_TOO_LARGE: return L"File is larger than the relay accepts";
    case NIMRELAY_E_UNSAFE_REPOSITORY: return L"Repository holds a link or special file";
    case NIMRELAY_E_NOT_REPOSITORY: return L"Folder is not a repository";
    case NIMRELAY_E_NO_DIGESTS: return L"Update source catalogue has no file sizes and digests";
    case NIMRELAY_E_CONNECT: return L"Cannot connect to the update source";
    case NIMRELAY_E_PROXY: return L"Cannot reach the update source through the proxy";
    case NIMRELAY_E_PROXY_AUTH: return L"The proxy refused the credentials";
    case NIMRELAY_E_TIMEOUT: return L"The update source did not answer in time";
    case NIMRELAY_E_TLS: return L"Secure connection to the update source refused";
    case NIMRELAY_E_HTTP: return L"The update source answered with an HTTP error";
    case NIMRELAY_E_TRANSFER: return L"The transfer from the update source was cut off";
    case NIMRELAY_E_CATALOGUE_READ: return L"Cannot read the update source catalogue";
    case NIMRELAY_E_BAD_ANSWER: return L"The update source answered a resumed transfer wrongly";
    // For codes not listed above, positive values read as success and any other value reads as
    // unknown.
    default: return status > 0 ? L"The operation completed successfully" : L"Unknown status";
    }
}

// Details belong to the thread that ran the operation, so concurrent callers
// never see each other's.
thread_local NIMRELAY_Status _detail_status = NIMRELAY_OK;
// Holds the detail with credentials already removed; control characters are escaped only when the
// detail is read.
thread_local std::string _detail;

}  // namespace

namespace nimrelay {

void clearStatusDetail()
{
    // With the status reset to OK and the detail emptied, no earlier detail can attach to the next
    // operation's status.
    _detail_status = NIMRELAY_OK;
    _detail.clear();
}

void setStatusDetail(NIMRELAY_Status status, const std::string& detail)
{
    _detail_status = status;
    // Credentials are scrubbed when the detail is stored, so no reader ever receives them.
    _detail = scrubCredentials(detail);
}

}  // namespace nimrelay

extern "C" void NIMRELAY_GetStatusText(wchar_t* buffer, size_t size, NIMRELAY_Status status)
{
    // A null buffer or a zero size writes nothing.
    if (!buffer || size == 0)
        return;
    std::wstring text = _message_of(status);
    // The detail is appended only for the status it was recorded with, as "message: detail";
    // asking about any other code gives the plain message.
    if (status == _detail_status && !_detail.empty())
        text += L": " + nimrelay::widen(nimrelay::escapeControls(_detail));
    // The combined text may be longer than the caller's buffer; copyCut receives the buffer's
    // size.
    nimrelay::copyCut(buffer, size, text);
}

extern "C" void NIMRELAY_GetStatusMessage(wchar_t* buffer, NIMRELAY_Status status)
{
    if (!buffer)
        return;
    // The caller's buffer must hold NIMRELAY_MESSAGE_SIZE wide characters, and at most one fewer
    // are copied.
    std::wcsncpy(buffer, _message_of(status), NIMRELAY_MESSAGE_SIZE - 1);
    // wcsncpy writes no terminator when the message fills the copied length, so the last element
    // is set explicitly.
    buffer[NIMRELAY_MESSAGE_SIZE - 1] = L'\0';
}
