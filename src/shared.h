// What the entry, the start and the GLUT handlers share: building the path
// of the picture or of a save, and the one-line refusals that end the
// viewer. It calls nothing of theirs; it fills the entry's path buffer.
#pragma once

#include <string>

// Fills picPath with the data directory followed by `fileName`.
void buildPicPath(const char *fileName);

// `text` on one line: its line breaks become spaces, trailing spaces go.
std::string oneLine(std::string text);

// Prints `line` on stderr and waits for a key on the console; returns the
// exit status, 1.
int refuseWith(const std::string &line);

// Refuses a picture that could not be loaded or given its copies and
// windows, before any window is painted, for `reason`; as refuseWith.
int refusePicture(const std::string &reason);

// Refuses a picture that was loaded and shown in the OpenCV window but that
// the GL window could not draw, at its first paint or a later one, for
// `reason`; as refuseWith.
int refuseDrawing(const std::string &reason);
