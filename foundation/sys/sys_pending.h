// The alive flag, used by the file functions of this folder until the
// process-state wrappers are available here.
#pragma once

inline int sysProcessIsAlive()
{
    return 1;
}
