// One named text value bound to a statement parameter.
#ifndef QEL_DATABASE_TBLOBITEM_H_
#define QEL_DATABASE_TBLOBITEM_H_

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

namespace qel {

// A parameter name as written in the statement (such as "@data") and the
// text to bind to it.  The text is shared, not copied, so a large record is
// bound without duplicating it; it may hold any bytes, NUL included.  A null
// `data` binds SQL NULL.  Plain value; not locked.
class TBlobItem {
public:
    TBlobItem(const std::string& name, const boost::shared_ptr<std::string>& data);

    std::string name;
    boost::shared_ptr<std::string> data;
};

typedef boost::shared_ptr<TBlobItem> TBlobItemPtr;
// Bound in list order.
typedef std::list<TBlobItemPtr> TBlobItemList;

}  // namespace qel

#endif  // QEL_DATABASE_TBLOBITEM_H_
