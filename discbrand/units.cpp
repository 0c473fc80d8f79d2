// Scaffolding until the program's units land.
