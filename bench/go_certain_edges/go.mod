module gocertainedges

go 1.22
