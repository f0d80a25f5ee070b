// Command lmqsim stands in for the central lmq server in tests.
//
//	lmqsim serve [flags]            serve the REST services (see server.go)
//	lmqsim rpc [flags] METHOD [ARG]  call the agent's job-control RPC service (see rpcclient.go)
//
// "serve" is the default when the first argument is a flag.
package main

import (
	"fmt"
	"os"
)

func main() {
	args := os.Args[1:]
	cmd := "serve"
	if len(args) > 0 && len(args[0]) > 0 && args[0][0] != '-' {
		cmd, args = args[0], args[1:]
	}
	switch cmd {
	case "serve":
		os.Exit(serveMain(args))
	case "rpc":
		os.Exit(rpcMain(args, os.Stdout, os.Stderr))
	default:
		fmt.Fprintf(os.Stderr, "lmqsim: unknown command %q (want serve or rpc)\n", cmd)
		os.Exit(2)
	}
}
