// The GLUT options the viewer reads before glutInit takes them out of the
// command line, read as glutInit reads them.
#pragma once

// The display a -display option names, as GLUT reads its options (the last
// one counts, and an option's value is not taken for an option); nullptr if
// none.
const char *displayOption(int argc, char **argv);

// Takes every -display option with its value out of the command line, as
// GLUT would read them; a last -display without a value stays, for GLUT to
// refuse.
void removeDisplayOptions(int *argc, char **argv);

// Whether a -geometry option gives a size ("WxH..."), not just a position.
bool geometryGivesSize(int argc, char **argv);
