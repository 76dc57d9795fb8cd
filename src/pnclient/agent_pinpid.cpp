/*
 * Constructs the registry's members with fixed initial settings; destruction is default.
 */
#include "pnclient/agent_pinpid.h"

agent_pinpid::agent_pinpid() : pininfo(1), pidnameinfo(32, true), pidinfo(32, true), mut(true) {}

agent_pinpid::~agent_pinpid() = default;
