// The account store: the only way the server reads and writes an account.
#ifndef QM_IOACCOUNT_H
#define QM_IOACCOUNT_H

#include <cstdint>
#include <string>

#include "account.h"

class IOAccount {
public:
    // The one store of the process, made on the first call (from any number
    // of threads at once) and never destroyed.
    static IOAccount* instance();

    IOAccount() = default;
    IOAccount(const IOAccount&) = delete;
    IOAccount& operator=(const IOAccount&) = delete;

    virtual const char* getSourceDescription() { return "Account source: NULL"; }
    // The record's number equals the requested number only when the
    // account's file exists, parses and is an account; else it is 0.
    virtual Account loadAccount(uint32_t number);
    // True, and the stored password, when the account lists a character of
    // exactly that name; otherwise the password is left as it was.
    virtual bool getPassword(uint32_t number, const std::string& name, std::string& password);
    // Replaces the file of the record's number, through the stores' writer
    // (queueXMLFile); false when it could not be written or handed over.
    virtual bool saveAccount(Account account);
    virtual ~IOAccount() = default;

protected:
    static IOAccount* _instance;
};

// Accounts as XML files: accounts/<number>.xml under the data directory.
class IOAccountXML : public IOAccount {
public:
    const char* getSourceDescription() override { return "XML"; }
    Account loadAccount(uint32_t number) override;
    bool getPassword(uint32_t number, const std::string& name, std::string& password) override;
    bool saveAccount(Account account) override;
};

#endif
