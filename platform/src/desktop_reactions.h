// How the virtual desktop shows the input it receives: a pointer drawn where
// the pointer is, and the typed characters drawn at a text caret in a tiny
// built-in font. Kept apart from the Windows-facing calls; the input state
// calls these after it has recorded an event.
#pragma once
#include "kvrwin/virtual_input.h"

namespace kvr::vdesk::reactions {

// Hides the pointer where it was drawn and draws it at p (filled in another
// colour while a button is held).
void movePointer(PointerPosition p, bool buttonHeld);
// A press of the primary button puts the text caret at p.
void click(PointerPosition p);
// Draws ch at the caret and moves it on; '\b' blanks the cell before the
// caret, '\n' starts a new line, '\t' moves to the next multiple of four cells.
void type(char16_t ch);
// Forgets the pointer and the caret (the pixels are the desktop's business).
void reset();

}  // namespace kvr::vdesk::reactions
