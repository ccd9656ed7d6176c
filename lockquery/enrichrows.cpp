#include "enrichrows.h"

QString failureReason(const Error &error)
{
    switch (error.number) {
    case 1222: return QStringLiteral("对象被锁定，未能读取名称");
    case 911: return QStringLiteral("数据库不存在");
    case 229:
    case 297:
    case 300:
    case 916: return QStringLiteral("无权限");
    case 942:
    case 952: return QStringLiteral("数据库不在线");
    default: return errorText(error);
    }
}
