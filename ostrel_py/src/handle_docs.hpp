#pragma once

// The texts that help() shows for the class Handle and its methods, kept apart from the code
// they describe. Each begins with the signature line from which the interpreter builds
// inspect.signature ("name($self, ...)\n--\n\n"); the signatures of ostrel.pyi agree with them.
namespace ostrel_py {

extern const char kHandleDoc[];
extern const char kSetCallbackDoc[];
extern const char kClearCallbackDoc[];
extern const char kAddImuDoc[];
extern const char kAddImuRosDoc[];
extern const char kAddOdomDoc[];
extern const char kAddOdomRosDoc[];
extern const char kAddPointcloudDoc[];
extern const char kAddPointcloud2RosDoc[];
extern const char kTryRecvDoc[];
extern const char kRecvDoc[];
extern const char kVersionDoc[];

}  // namespace ostrel_py
