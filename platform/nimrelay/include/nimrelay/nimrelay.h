/* The update-relay library: copies products and their components from update
 * sources into a local repository. Wide strings are NUL-terminated; the caller
 * keeps ownership of everything it passes, and frees returned information with
 * NIMRELAY_DestroyData. A status above 0 is success. */
#ifndef NIMRELAY_NIMRELAY_H
#define NIMRELAY_NIMRELAY_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMRELAY_API __attribute__((visibility("default")))

typedef int NIMRELAY_Status;

enum {
    NIMRELAY_OK = 1,
    NIMRELAY_E_FAILED = 0,
    NIMRELAY_E_ARGUMENT = -1,
    NIMRELAY_E_NOT_STARTED = -2,
    NIMRELAY_E_REPOSITORY = -3,
    NIMRELAY_E_MEMORY = -4,
    NIMRELAY_E_NO_SOURCE = -5,
    NIMRELAY_E_SOURCE_LOCATION = -6,
    NIMRELAY_E_CATALOGUE = -7,
    NIMRELAY_E_NOT_OFFERED = -8,
    NIMRELAY_E_SOURCE_READ = -9,
    NIMRELAY_E_REPOSITORY_WRITE = -10,
    NIMRELAY_E_NOT_IN_REPOSITORY = -11,
    NIMRELAY_E_DESTINATION = -12,
    NIMRELAY_E_BUSY = -13,
    NIMRELAY_E_LOCK = -14,
    NIMRELAY_E_INDEX = -15,
    /* Verification of what a source offers */
    NIMRELAY_E_SIZE_MISMATCH = -16,
    NIMRELAY_E_DIGEST_MISMATCH = -17,
    NIMRELAY_E_UNSIGNED = -18,
    NIMRELAY_E_SIGNATURE = -19,
    NIMRELAY_E_EXPIRED = -20,
    NIMRELAY_E_ROLLBACK = -21,
    NIMRELAY_E_UNSAFE_SOURCE = -22,
    NIMRELAY_E_NAME_COLLISION = -23,
    NIMRELAY_E_FILE_TOO_LARGE = -24,
    NIMRELAY_E_UNSAFE_REPOSITORY = -25,
    NIMRELAY_E_NOT_REPOSITORY = -26,
    NIMRELAY_E_NO_DIGESTS = -27,
    /* Network sources */
    NIMRELAY_E_CONNECT = -30,
    NIMRELAY_E_PROXY = -31,
    NIMRELAY_E_PROXY_AUTH = -32,
    NIMRELAY_E_TIMEOUT = -33,
    NIMRELAY_E_TLS = -34,
    NIMRELAY_E_HTTP = -35,
    NIMRELAY_E_TRANSFER = -36,
    /* The catalogue or its signature could not be read (not: is malformed) */
    NIMRELAY_E_CATALOGUE_READ = -37,
    /* An answer to a continued transfer that continues nothing */
    NIMRELAY_E_BAD_ANSWER = -38
};

/* Longest status message, terminator included. */
#define NIMRELAY_MESSAGE_SIZE 64

typedef struct NIM_Version {
    uint64_t major, minor, build, revision;
} NIM_Version;

typedef struct NIMRELAY_EntityItem {
    int klass, type, language, platform, region, oem;
    NIM_Version version;
} NIMRELAY_EntityItem;

typedef struct NIMRELAY_Product {
    NIMRELAY_EntityItem entity;
    NIMRELAY_EntityItem* components; /* none: the whole product */
    long componentCount;
} NIMRELAY_Product;

typedef struct NIMRELAY_Information {
    NIMRELAY_Product* products;
    long productCount;
} NIMRELAY_Information;

/* The type of a proxy; any other value is taken for an HTTP proxy. host is a
 * plain host name or address (IPv6 with or without brackets) and port 1-65535;
 * a network source with any other proxy record refuses the request with
 * NIMRELAY_E_ARGUMENT: a proxy given is used or nothing is. */
enum { NIMRELAY_PROXY_HTTP = 0, NIMRELAY_PROXY_SOCKS5 = 1 };

typedef struct NIMRELAY_Proxy {
    int type;
    wchar_t* host;
    uint16_t port;
    wchar_t* user;
    wchar_t* password;
} NIMRELAY_Proxy;

/* url is a local folder, a file:// URL of one, or an http:// or https:// URL
 * of a folder served over the network. */
typedef struct NIMRELAY_Source {
    wchar_t* url;
    uint64_t reserved1, reserved2;
    NIMRELAY_Proxy* proxy;
} NIMRELAY_Source;

typedef struct NIMRELAY_EventMessage {
    wchar_t* information;
    uint64_t total, finished;
} NIMRELAY_EventMessage;

typedef enum NIMRELAY_EventType {
    NIMRELAY_EVENT_DOWNLOAD = 0,
    NIMRELAY_EVENT_PROGRESS = 1,
    NIMRELAY_EVENT_REMOVEBEGIN = 2,
    NIMRELAY_EVENT_REMOVEFAILED = 3,
    NIMRELAY_EVENT_DOWNLOADBEGIN = 4,
    NIMRELAY_EVENT_DOWNLOADEND = 5
} NIMRELAY_EventType;
#define NIMRELAY_EVENT_COUNT 6

/* Runs on the calling thread, inside an operation on the context it was
 * subscribed to; the message may be null. The library ignores the answer. */
typedef int (*NIMRELAY_EventCallback)(int type, const NIMRELAY_EventMessage* message, void* user);

typedef struct NIMRELAY_Context NIMRELAY_Context;

NIMRELAY_API NIMRELAY_Status NIMRELAY_Startup(int flags);
NIMRELAY_API NIMRELAY_Status NIMRELAY_Shutdown(void);
NIMRELAY_API NIMRELAY_Status NIMRELAY_GetVersion(NIM_Version* version);
NIMRELAY_API void NIMRELAY_GetStatusMessage(wchar_t* buffer, NIMRELAY_Status status);
/* The same message with the details of the calling thread's latest operation
 * when it ended with this status (the URLs that failed, HTTP codes, the source
 * used), cut to fit size wide characters with the terminator. */
NIMRELAY_API void NIMRELAY_GetStatusText(wchar_t* buffer, size_t size, NIMRELAY_Status status);

NIMRELAY_API NIMRELAY_Status NIMRELAY_CreateContext(NIMRELAY_Context** context, const wchar_t* repositoryPath);
NIMRELAY_API void NIMRELAY_DestroyContext(NIMRELAY_Context* context);

/* Option ids of NIMRELAY_SetOption (numbers) and NIMRELAY_SetStringOption
 * (text). A context keeps every id it is given, the later value winning; those
 * the relay has no use for are kept and otherwise ignored. */
enum {
    /* Receive cap of each network transfer in kilobytes (1000 bytes) per
     * second; 0 or less (the default): no cap. */
    NIMRELAY_OPTION_MAX_BANDWIDTH = 0,
    NIMRELAY_OPTION_BUILD_PATCH = 9,
    NIMRELAY_OPTION_MAX_MERGE = 10,
    NIMRELAY_OPTION_DIFF_COUNT = 11,
    NIMRELAY_OPTION_KEEP_COUNT = 12,
    /* TLS floor of https sources: below 2 (default 0) TLS 1.2, 2 and above
     * TLS 1.3. */
    NIMRELAY_OPTION_HTTPS_LEVEL = 15,
    /* Text. */
    NIMRELAY_OPTION_FILE_TYPE_BLACKLIST = 22,
    NIMRELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST = 23,
    /* How long, in milliseconds, an operation waits for another one on the
     * same repository before NIMRELAY_E_BUSY (30000 by default). */
    NIMRELAY_OPTION_LOCK_WAIT_MS = 100,
    /* Non-zero: a download reads and hashes every file the repository holds
     * already, instead of trusting the record of those it verified before
     * whose size, inode and times are unchanged (identities.txt). */
    NIMRELAY_OPTION_FULL_VERIFY = 101
};

NIMRELAY_API NIMRELAY_Status NIMRELAY_SetOption(NIMRELAY_Context* context, int id, long value);
NIMRELAY_API NIMRELAY_Status NIMRELAY_SetStringOption(NIMRELAY_Context* context, int id, const wchar_t* value);
/* What the context holds for an option id: the number of NIMRELAY_SetOption,
 * or the text of NIMRELAY_SetStringOption cut to fit size wide characters with
 * the terminator. NIMRELAY_E_FAILED when it was given none for that id. */
NIMRELAY_API NIMRELAY_Status NIMRELAY_GetOption(const NIMRELAY_Context* context, int id, long* value);
NIMRELAY_API NIMRELAY_Status NIMRELAY_GetStringOption(const NIMRELAY_Context* context, int id, wchar_t* buffer,
                                                      size_t size);
NIMRELAY_API NIMRELAY_Status NIMRELAY_SubscribeEvent(NIMRELAY_Context* context, int type,
                                                     NIMRELAY_EventCallback callback, void* user);

NIMRELAY_API NIMRELAY_Status NIMRELAY_GetInformation(NIMRELAY_Context* context, const NIMRELAY_Product* products,
                                                     long productCount, const NIMRELAY_Source* sources,
                                                     long sourceCount, NIMRELAY_Information** information);
NIMRELAY_API NIMRELAY_Status NIMRELAY_Duplicate(NIMRELAY_Context* context, const NIMRELAY_Product* products,
                                                long productCount, const NIMRELAY_Source* sources, long sourceCount,
                                                NIMRELAY_Information** information);
NIMRELAY_API NIMRELAY_Status NIMRELAY_ExportComponent(NIMRELAY_Context* context, const NIMRELAY_EntityItem* component,
                                                      const wchar_t* destinationDirectory);
NIMRELAY_API void NIMRELAY_DestroyData(NIMRELAY_Information* information);

/* Answers non-zero to keep the package of that name (a name inside the
 * repository's "packages" folder). */
typedef int (*NIMRELAY_KeepPackage)(const wchar_t* name, void* user);

/* Clears a repository of ZU packages under its lock: server.ini is emptied
 * (three empty sections), then every entry of "packages" whose name is longer
 * than 10 characters and ends in ".zip" but not in "_merged.zip" is deleted
 * unless keep (when given) answers non-zero. NIMRELAY_E_NOT_REPOSITORY when
 * the folder holds no server.ini; nothing is written or deleted through a
 * link. */
NIMRELAY_API NIMRELAY_Status NIMRELAY_RemovePackages(const wchar_t* repositoryPath, NIMRELAY_KeepPackage keep,
                                                     void* user);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(NIMRELAY_EntityItem) == 56 && offsetof(NIMRELAY_EntityItem, version) == 24, "entity layout");
static_assert(sizeof(NIMRELAY_Product) == 72 && offsetof(NIMRELAY_Product, componentCount) == 64, "product layout");
static_assert(sizeof(NIMRELAY_Source) == 32 && offsetof(NIMRELAY_Source, proxy) == 24, "source layout");
static_assert(sizeof(NIMRELAY_Proxy) == 40 && offsetof(NIMRELAY_Proxy, port) == 16 &&
                  offsetof(NIMRELAY_Proxy, password) == 32,
              "proxy layout");
static_assert(sizeof(NIMRELAY_EventMessage) == 24 && offsetof(NIMRELAY_EventMessage, finished) == 16, "event layout");
#endif

#endif
