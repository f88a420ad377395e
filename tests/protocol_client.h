// The game-port client for tests that talk to a running server. It lives
// with the project's tools, so that the load tool speaks the same code.
#ifndef QM_TESTS_PROTOCOL_CLIENT_H
#define QM_TESTS_PROTOCOL_CLIENT_H

#include "gameclient.h"

#endif
