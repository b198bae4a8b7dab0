// Routing of every whole message a logged-in client sends, by its type.
#pragma once
#include <cstdint>

void ryClientDispatch(uint8_t* msg, void* client);
