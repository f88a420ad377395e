// The server's name and version, as the start-up banner and "!version" show
// them.
#ifndef QM_VERSION_H
#define QM_VERSION_H

constexpr const char* SERVER_TITLE = "Quellmark 4.2";

#endif
