// The agent's version: what it reports, and what plugin packages and
// extension archives must carry to be taken.
#ifndef QXA_APPS_QXA_AGENT_VERSION_H
#define QXA_APPS_QXA_AGENT_VERSION_H

#define QXA_VERSION_MAJOR 11
#define QXA_VERSION_MINOR 0
#define QXA_VERSION_PATCH 0
#define QXA_VERSION_BUILD 2580
#define QXA_VERSION_STRING "11.0.0.2580"

#endif
