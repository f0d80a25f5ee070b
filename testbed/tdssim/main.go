// tdssim: a small TDS 7.4 server that stands in for the SQL Server holding the metadata
// journal. It answers from the test MariaDB: each statement is translated to MariaDB's
// dialect and run through the mariadb client on the server's unix socket.
//
//	TDSSIM_PASSWORD=secret tdssim -socket DIR/mysqld.sock -user kivutil \
//	    [-cert server.pem -key server.key] [-addr 127.0.0.1:0] [-drop-after-rows N [-drop-count C]] \
//	    [-stdin-control] [-v]
//
// The first line of standard output is {"addr":"127.0.0.1:PORT"}. With -cert, TLS is offered
// in PRELOGIN (the login alone, or the whole connection, as the client asks). With
// -stdin-control the server stops when standard input ends and reads control lines there,
// answering each with a line "ok" or "error: ...":
//
//	drop-after-rows N [C]   a result of more than N rows is cut after N rows by closing the
//	                        connection, the next C times (default 1; -1: always; N 0: never)
//
// "tdssim proxy" (proxy.go) cuts connections to another server in the middle of a reply.
package main

import (
	"bufio"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	if len(os.Args) > 1 && os.Args[1] == "proxy" {
		os.Exit(proxyMain(os.Args[2:], os.Stdin, os.Stdout))
	}
	os.Exit(serve(os.Args[1:], os.Stdin, os.Stdout))
}

// newLineReader returns the lines of in one by one; false at its end.
func newLineReader(in io.Reader) func() (string, bool) {
	sc := bufio.NewScanner(in)
	return func() (string, bool) {
		if !sc.Scan() {
			return "", false
		}
		return sc.Text(), true
	}
}

func serve(args []string, stdin io.Reader, stdout io.Writer) int {
	fs := flag.NewFlagSet("tdssim", flag.ContinueOnError)
	addr := fs.String("addr", "127.0.0.1:0", "address to listen on")
	certFile := fs.String("cert", "", "server certificate (PEM); none: encryption not offered")
	keyFile := fs.String("key", "", "server key (PEM)")
	socket := fs.String("socket", "", "unix socket of the MariaDB server (user root)")
	client := fs.String("mariadb", "mariadb", "the MariaDB command-line client")
	database := fs.String("database", "KIVCore", "the one database served")
	user := fs.String("user", "", "the login accepted; its password is taken from TDSSIM_PASSWORD")
	dropAfter := fs.Int("drop-after-rows", 0, "cut results of more rows than this by closing the connection")
	dropCount := fs.Int("drop-count", 1, "how many results to cut (-1: all)")
	control := fs.Bool("stdin-control", false, "read control lines from standard input; stop when it ends")
	verbose := fs.Bool("v", false, "log each request to standard error")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	password, ok := os.LookupEnv("TDSSIM_PASSWORD")
	if *socket == "" || *user == "" || !ok {
		fmt.Fprintln(os.Stderr, "tdssim: -socket, -user and TDSSIM_PASSWORD are required")
		return 2
	}
	srv := &server{
		user: *user, password: password, database: *database, verbose: *verbose,
		db: &backend{client: *client, socket: *socket, database: *database, timeout: 60 * time.Second},
	}
	srv.faults.set(*dropAfter, *dropCount)
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fmt.Fprintf(os.Stderr, "tdssim: %v\n", err)
			return 1
		}
		srv.tls = &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12,
			MaxVersion: tls.VersionTLS12, SessionTicketsDisabled: true}
	}
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Fprintf(os.Stderr, "tdssim: %v\n", err)
		return 1
	}
	line, _ := json.Marshal(map[string]string{"addr": ln.Addr().String()})
	fmt.Fprintf(stdout, "%s\n", line)
	if *control {
		go func() {
			readControl(stdin, stdout, srv)
			os.Exit(0)
		}()
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Printf("tdssim: %v", err)
			return 1
		}
		go srv.serveConn(c)
	}
}

// readControl applies control lines until its input ends.
func readControl(in io.Reader, out io.Writer, srv *server) {
	lines := newLineReader(in)
	for {
		text, ok := lines()
		if !ok {
			return
		}
		f := strings.Fields(text)
		if len(f) == 0 {
			continue
		}
		reply := "ok"
		switch {
		case f[0] == "drop-after-rows" && (len(f) == 2 || len(f) == 3):
			n, err1 := strconv.Atoi(f[1])
			c, err2 := 1, error(nil)
			if len(f) == 3 {
				c, err2 = strconv.Atoi(f[2])
			}
			if err1 != nil || err2 != nil || n < 0 {
				reply = "error: drop-after-rows N [COUNT]"
			} else {
				srv.faults.set(n, c)
			}
		default:
			reply = "error: unknown control " + strconv.Quote(f[0])
		}
		fmt.Fprintln(out, reply)
	}
}
