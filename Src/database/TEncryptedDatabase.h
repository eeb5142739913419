#ifndef QEL_DATABASE_TENCRYPTEDDATABASE_H_
#define QEL_DATABASE_TENCRYPTEDDATABASE_H_

#include "database/TDatabase.h"

namespace qel {

// The layer between the plain SQLite wrapper and the task database.  The
// data is stored as plain SQLite; the layer adds nothing but keeps the
// class chain that the task database is built on.  Not shared.
class TEncryptedDatabase : public TDatabase {
public:
    TEncryptedDatabase();
    ~TEncryptedDatabase() override;
};

}  // namespace qel

#endif  // QEL_DATABASE_TENCRYPTEDDATABASE_H_
