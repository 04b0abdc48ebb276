/* What a GUI program does when its X server goes away: it ends at once.
 * Nothing can be shown any more, and the ordinary end (exit, which the
 * toolkit calls) would run the exit handlers while the program's other
 * threads still use what those handlers free. */
#pragma once

/* The status a program ends with then: the low byte of the UI failure code
 * (0xE060300A), the same for every program that shows windows. */
constexpr int kDisplayLostStatus = 0x0A;

/* From now on a lost X connection ends the program with kDisplayLostStatus,
 * after logging that who lost its display. Call it once, after the toolkit
 * has opened its display (the toolkit installs a handler of its own then). */
void EndOnDisplayLoss(const char *who);

/* Ends the program as a lost X connection does. Of threads that come here
 * at the same time one logs and ends the program; the others wait for it. */
[[noreturn]] void EndForLostDisplay();

/* Ends the program in the same way when its display could not be opened at
 * all, and logs that instead. */
[[noreturn]] void EndForUnopenedDisplay();

/* Tells the user on standard error that program could not open its display:
 * the one named (on the command line; null when none was) or else the one
 * DISPLAY names, or that no display was given at all. */
void TellNoDisplay(const char *program, const char *named);
