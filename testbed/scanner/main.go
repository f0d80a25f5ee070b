// scanner: a stand-in of the local scanner service for tests. It serves Go's net/rpc over
// HTTP CONNECT with the two notices the agent sends, answers true, and records each call as
// one JSON line in the record file before it answers:
//
//	scanner -listen 127.0.0.1:0 -record /tmp/calls.jsonl
//	-> prints "listening 127.0.0.1:PORT" on standard output once it accepts connections
//	-> {"method":"Handler.VolumeStateHandler","name":"VOL1","online":false}
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"sync"
)

// VolumeOfflineReq is the notice of a volume coming online or going offline.
type VolumeOfflineReq struct {
	Volume string
	Online bool
}

// PoolStateReq is the notice of a cluster resource coming online or going offline.
type PoolStateReq struct {
	Resname string
	Online  bool
}

type call struct {
	Method string `json:"method"`
	Name   string `json:"name"`
	Online bool   `json:"online"`
}

// Handler is the scanner's service, under the agent's name for it.
type Handler struct {
	mu  sync.Mutex
	out *os.File
}

func (h *Handler) record(c call) error {
	line, err := json.Marshal(c)
	if err != nil {
		return err
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	_, err = h.out.Write(append(line, '\n'))
	return err
}

// VolumeStateHandler records a volume notice.
func (h *Handler) VolumeStateHandler(req VolumeOfflineReq, ok *bool) error {
	*ok = true
	return h.record(call{"Handler.VolumeStateHandler", req.Volume, req.Online})
}

// PoolRegisitartionHandler records a resource notice (the name is the agent's own spelling).
func (h *Handler) PoolRegisitartionHandler(req PoolStateReq, ok *bool) error {
	*ok = true
	return h.record(call{"Handler.PoolRegisitartionHandler", req.Resname, req.Online})
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to serve on")
	record := flag.String("record", "", "file that receives one JSON line per call")
	flag.Parse()
	if *record == "" {
		log.Fatal("scanner: -record is required")
	}
	out, err := os.OpenFile(*record, os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o600)
	if err != nil {
		log.Fatal(err)
	}
	if err := rpc.RegisterName("Handler", &Handler{out: out}); err != nil {
		log.Fatal(err)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %s\n", l.Addr())
	os.Stdout.Sync()
	log.Fatal(http.Serve(l, nil))
}
