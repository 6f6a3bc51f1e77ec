// The observability descriptor commands through the built program.
