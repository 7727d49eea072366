// Resource limits of the process, handed out as their low 32 bits.
#pragma once

#include <cstdint>

uint32_t zoGetFileSizeLimit(void);
int zoGetFDRlimit(uint32_t *soft, uint32_t *hard);
// Sets the soft descriptor limit, the hard one unchanged.
int zoSetFDRlimit(uint32_t n);
int zoMaximizeFdRlimit(void);
