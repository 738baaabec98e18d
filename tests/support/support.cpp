// Placeholder; fixtures land here.
