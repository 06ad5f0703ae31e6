#include "nimrelay/nimrelay.h"

#include <cwchar>

namespace {

const wchar_t* messageOf(NIMRELAY_Status status)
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
    default: return status > 0 ? L"The operation completed successfully" : L"Unknown status";
    }
}

}

extern "C" void NIMRELAY_GetStatusMessage(wchar_t* buffer, NIMRELAY_Status status)
{
    if (!buffer)
        return;
    std::wcsncpy(buffer, messageOf(status), NIMRELAY_MESSAGE_SIZE - 1);
    buffer[NIMRELAY_MESSAGE_SIZE - 1] = L'\0';
}
