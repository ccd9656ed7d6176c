#pragma once

#include <QString>

// One wait resource as the server's process table spells it (`waitresource`), taken
// apart. Ids that a form does not carry stay -1.
struct WaitResource
{
    enum Kind {
        None,        // empty, or 0:0:0
        Key,         // KEY: db:hobt (hash)
        Rid,         // RID: db:file:page:slot
        Page,        // PAGE: db:file:page
        Object,      // OBJECT: db:object:lockpartition
        Table,       // TAB: db:object[:index]
        Application, // APPLICATION: db:principal:[name]:(hash)
        Metadata,    // METADATA: database_id = db …
        Xact,        // XACT: db:… (optimized locking), possibly followed by a KEY
        PageLatch,   // db:file:page with no prefix
        Unsupported, // anything else; `text` keeps it
    };
    enum AllocationMap { NoMap, Pfs, Gam, Sgam, Dcm, Bcm };

    Kind kind = None;
    QString text; // as read, blanks trimmed
    qint64 databaseId = -1;
    qint64 hobtId = -1;     // Key, and Xact with a KEY part
    qint64 fileId = -1;     // Rid, Page, PageLatch
    qint64 pageId = -1;
    qint64 slot = -1;       // Rid
    qint64 objectId = -1;   // Object, Table
    qint64 indexId = -1;    // Table with an index part
    QString name;           // Application: the resource name between the brackets
    QString detail;         // Key/Application: the hash; Metadata: what follows the id
    bool compile = false;   // a trailing [COMPILE]

    [[nodiscard]] static WaitResource parse(const QString &text);

    // The allocation map a page number is, or NoMap: PFS at 1 and every 8088 pages; GAM,
    // SGAM, DCM and BCM at 2, 3, 6 and 7 of every interval of 511232 pages.
    [[nodiscard]] static AllocationMap allocationMap(qint64 pageId);
    [[nodiscard]] static QString mapName(AllocationMap map);

    // 键, 行, 页, 表, 应用程序锁, 元数据, 事务; empty for None and Unsupported.
    [[nodiscard]] QString granularity() const;
    // Whether resolving it needs a page's owner (RID, PAGE, a latch that is no map).
    [[nodiscard]] bool needsPageInfo() const;
    [[nodiscard]] bool isLock() const { return kind != None && kind != Unsupported && kind != PageLatch; }
};
