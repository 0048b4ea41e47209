/*
 * Constructing an entry stamps it with Now() along with its message and type.
 */
#include "Common.Logger.h"

#include <utility>

TCommonLogItem::TCommonLogItem(std::string Message, TEventType EventType)
    : FMessage(std::move(Message)), FTime(Now()), FEventType(EventType) {}
