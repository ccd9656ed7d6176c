#include "columns.h"

const QVector<ListColumn> &processListColumns()
{
    static const QVector<ListColumn> columns = {
        {"grddbvTransRoomsid", QStringLiteral("id"), 30},
        {"grddbvTransRoomsDBColumn", QStringLiteral("标志"), 70},
        {"grddbvTransRoomsID1", QStringLiteral("进程ID"), 37},
        {"grddbvTransRoomsID2", QStringLiteral("线程ID"), 36},
        {"grddbvTransRoomsID4", QStringLiteral("数据库ID"), 45},
        {"grddbvTransRoomsDBColumn1", QStringLiteral("数据库名"), 53},
        {"grddbvTransRoomsDBColumn2", QStringLiteral("用户名"), 42},
        {"grddbvTransRoomsDBColumn3", QStringLiteral("登陆时间"), 83},
        {"grddbvTransRoomsDBColumn4", QStringLiteral("打开事务数"), 27},
        {"grddbvTransRoomsDBColumn5", QStringLiteral("进程状态"), 72},
        {"grddbvTransRoomsDBColumn6", QStringLiteral("工作站名"), 76},
        {"grddbvTransRoomsDBColumn7", QStringLiteral("应用程序名"), 81},
        {"grddbvTransRoomsID6", QStringLiteral("工作站进程ID"), 29},
        {"grddbvTransRoomsDBColumn9", QStringLiteral("网卡地址"), 85},
        {"grddbvTransRoomsSQL", QStringLiteral("进程的SQL语句"), 1200},
    };
    return columns;
}
