#pragma once

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runRestore();
